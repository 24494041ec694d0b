// page-side interface: dialog (being written)
