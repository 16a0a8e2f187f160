/* A small program whose only content is its version record. */
int main(void) { return 0; }
