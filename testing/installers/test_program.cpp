// The test installer: a Windows program that does nothing. The tests sign it
// in several ways; it is never run.
int main() { return 0; }
