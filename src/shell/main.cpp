// Entry point of the romforge command.
int main() { return 0; }
