// A stand-in until the SDK's public objects exist.
#include <iostream>

int main() {
    std::cout << "ZelcoraLinkCore example\n";
    return 0;
}
