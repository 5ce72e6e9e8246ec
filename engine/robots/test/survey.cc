/*
 * Loads each robot description named on the command line into a fresh builder and prints its gains
 * and per-joint start positions, limits, efforts and modes; a robot that throws gets an error line
 * and the loop goes on.
 */
#include <iostream>
#include "robots/articulated.h"
#include "robot_fixtures.h"
using namespace yarvel::engine::robots;
int main(int argc, char** argv) {
  testing::use_shipped_tables();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    Json robot;
    const bool fixed = arg.back() == '!';
    if (fixed) arg.pop_back();
    // "assets/x.urdf" becomes shipped("x.urdf"), since 7 is the length of the prefix.
    const std::string path = arg.rfind("assets/", 0) == 0 ? testing::shipped(arg.substr(7)) : testing::testdata(arg);
    // The length test keeps size() - 5 from wrapping around; endings other than ".urdf" count as
    // "mjcf".
    robot[path.size() > 5 && path.substr(path.size() - 5) == ".urdf" ? "urdf" : "mjcf"] = path;
    if (fixed) robot["floating"] = false;
    auto b = engine_builder();
    try {
      AssemblyResult r = add_articulated(*b, robot);
      std::cout << "== " << arg << " dofs=" << r.dof_count << " floating=" << r.floating << "\n kp=";
      for (float k : r.kp) std::cout << k << " ";
      std::cout << "\n kd=";
      for (float k : r.kd) std::cout << k << " ";
      std::cout << "\n q0=";
      // The indices in r point into this builder's arrays, so b must outlive the printing.
      for (int q : r.q_idx) std::cout << b->joint_q[q] << " ";
      std::cout << "\n lim=";
      for (int d : r.qd_idx) std::cout << "[" << b->joint_limit_lower[d] << "," << b->joint_limit_upper[d] << "] ";
      std::cout << "\n eff=";
      for (int d : r.qd_idx) std::cout << b->joint_effort_limit[d] << " ";
      std::cout << "\n mode=";
      for (int d : r.qd_idx) std::cout << b->joint_target_mode[d] << " ";
      Json rr = r.ranges;
      // Erasing an absent key from an object does nothing.
      rr.erase("gripper_cal"); rr.erase("hand_cal");
      std::cout << "\n" << rr.dump() << "\n";
    } catch (const std::exception& e) {
      std::cout << "== " << arg << " ERROR " << e.what() << "\n";
    }
  }
}
