// Writes the C export file of the built-in evaluators to the path given.
#include <fstream>
#include <iostream>

#include "ruzu/exports/builtin_export_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ruzu_export_builtins OUT_FILE\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << rz::exports::export_builtins(rz::exports::builtin_registry());
  return out.good() ? 0 : 1;
}
