/* A small library whose only content is its version record. */
int version_fixture_marker(void) { return 1; }
