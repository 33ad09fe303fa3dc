// GLSL compute kernels of this family; each is a section "#ifdef KEEL_KERNEL_<name>".
