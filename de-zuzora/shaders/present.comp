#version 450
// Publication of a ray-cast frame: the pixel words, unpacked to four unorm components, into the frame
// texture that the window samples.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(std140, binding = 0) uniform ParamsBlock {
  uvec4 dims;
  uvec4 image;
  vec4 right;
  vec4 down;
  vec4 forward;
  vec4 half_extent;
  vec4 pan;
} p;

layout(std430, binding = 1) readonly buffer Pixels { uint pixels[]; };
layout(binding = 2, rgba8) uniform writeonly image2D frame;

void main() {
  uint x = gl_GlobalInvocationID.x;
  uint y = gl_GlobalInvocationID.y;
  if (x >= p.image.x || y >= p.image.y) return;
  imageStore(frame, ivec2(x, y), unpackUnorm4x8(pixels[y * p.image.x + x]));
}
