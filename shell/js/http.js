// page-side interface: http (being written)
