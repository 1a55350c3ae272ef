// Placeholder until the front end ships.
