// page-side interface: core (being written)
