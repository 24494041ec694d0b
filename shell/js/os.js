// page-side interface: os (being written)
