// One quad over the whole render target; the fragment stage places the
// picture. The loader puts the #version line (and precision for GLSL ES)
// in front of this text.
attribute vec2 pos;

void main()
{
    gl_Position = vec4(pos.x, pos.y, 0.0, 1.0);
}
