// page-side interface: store (being written)
