#include <cstdio>

int main() {
    std::printf("Updater %s\n", VC_VERSION_STRING);
    return 0;
}
