// Test support library: fake peers, log capture and helpers.
