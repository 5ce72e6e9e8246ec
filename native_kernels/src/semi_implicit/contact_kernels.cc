#include "native_kernels/semi_implicit/contact_kernels.h"

#include "contact_functions.h"

namespace rirura::native_kernels {

const ContactKernels& contact_kernels() {
  static const ContactKernels kernels{
      register_eval_particle_contact(),       register_eval_particle_body_contact(),
      register_eval_triangles_body_contact(), register_eval_triangle_contact(),
      register_eval_body_contact(),
  };
  return kernels;
}

}  // namespace rirura::native_kernels
