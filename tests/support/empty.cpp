// Keeps the support libraries non-empty before their sources exist.
