// The quad covering the picture and its bezel; everything beyond is the
// clear colour, so no fragment is spent there. quadRect is in normalised
// device coordinates (left, top, right, bottom). The loader puts the
// #version line (and precision for GLSL ES) in front of this text.
attribute vec2 pos;
uniform vec4 quadRect;

void main()
{
    vec2 t = pos * 0.5 + 0.5;
    gl_Position = vec4(mix(quadRect.x, quadRect.z, t.x), mix(quadRect.w, quadRect.y, t.y), 0.0, 1.0);
}
