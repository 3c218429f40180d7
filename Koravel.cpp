// The program block: creates the one service object and runs it.
#include "service/main.h"

int main() {
  koravel::TFirebirdVexoScheduler service;
  return 0;
}
