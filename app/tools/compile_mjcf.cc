// Compiles an MJCF model into MuJoCo's binary model file, for robot folders of the library.
//   yarvel_compile_mjcf SCENE.xml MODEL.mjb
#include <mujoco/mujoco.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: yarvel_compile_mjcf SCENE.xml MODEL.mjb\n", stderr);
    return 2;
  }
  char error[1000] = "";
  mjModel* model = mj_loadXML(argv[1], nullptr, error, sizeof(error));
  if (!model) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error);
    return 1;
  }
  mj_saveModel(model, argv[2], nullptr, 0);
  mj_deleteModel(model);
  return 0;
}
