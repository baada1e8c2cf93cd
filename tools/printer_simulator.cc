// PLACEHOLDER: replaced by the serial-link work.
int main() { return 1; }
