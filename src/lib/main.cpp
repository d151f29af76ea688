// Morla Background Removal: removes the background from images on this computer.
#include "lib/startup.h"

int main() {
  morla::run();
}
