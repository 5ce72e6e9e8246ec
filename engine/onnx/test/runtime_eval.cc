// Test helper: runs a graph through the runtime face for the Python tests.
//   runtime_eval MODEL IN.bin d0,d1,... OUT.bin
// reads float32 input of the given shape, writes the first output as float32 to OUT.bin and its
// shape on standard output; a refused model prints "error: <message>" and exits with 2.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "onnx/model.h"
#include "onnx/operators.h"

namespace onnx = yarvel::engine::onnx;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: runtime_eval MODEL IN.bin SHAPE OUT.bin\n";
    return 1;
  }
  try {
    std::vector<std::int64_t> dims;
    std::stringstream shape(argv[3]);
    for (std::string item; std::getline(shape, item, ',');) {
      if (!item.empty()) dims.push_back(std::stoll(item));
    }
    auto model = onnx::Model::load(argv[1], onnx::Face::kRuntime);
    onnx::Session session(model);
    onnx::Tensor& input = session.input();
    input.reset(onnx::ElementKind::kFloat32, onnx::Dims::of(dims));
    std::ifstream in(argv[2], std::ios::binary);
    in.read(reinterpret_cast<char*>(input.f.data()),
            static_cast<std::streamsize>(input.f.size() * sizeof(float)));
    session.run();
    const onnx::Tensor& out = session.output();
    onnx::Tensor converted;
    onnx::cast(out, onnx::ElementKind::kFloat32, converted);
    std::ofstream file(argv[4], std::ios::binary);
    file.write(reinterpret_cast<const char*>(converted.f.data()),
               static_cast<std::streamsize>(converted.count() * sizeof(float)));
    std::cout << out.dims.text() << "\n";
  } catch (const std::exception& error) {
    std::cout << "error: " << error.what() << "\n";
    return 2;
  }
  return 0;
}
