// Calls module.
