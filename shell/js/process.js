// page-side interface: process (being written)
