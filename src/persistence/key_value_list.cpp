// Filled in by the persistence / calculator work.
