// A stand-in for the studio program in test bundles: runs until it is ended.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
