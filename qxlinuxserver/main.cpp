// qxlsd entry point.
#include <cstdio>

int main() {
    std::puts("qxlsd: the server is not assembled yet");
    return 0;
}
