// Process entry of the server: everything lives in the libraries.
#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::puts("vantor");
    return 0;
}
