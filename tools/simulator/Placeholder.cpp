// The device simulator's sources live in this folder.
