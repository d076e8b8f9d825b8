// Linked, never run: see quillora_layering_check in QuilloraHost/CMakeLists.txt.
int main() { return 0; }
