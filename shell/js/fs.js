// page-side interface: fs (being written)
