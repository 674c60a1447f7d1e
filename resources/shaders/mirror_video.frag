// The mirrored picture inside videoRect with rounded corners, a thin bezel
// around it and an optional zoom window (uvRect). Coordinates are
// render-target pixels with the origin at the top left; gl_FragCoord's
// origin is the bottom left, hence targetHeight.
uniform vec4 videoRect;   // x, y, width, height
uniform vec4 uvRect;      // left, top, right, bottom of the texture shown
uniform vec4 bezelColor;  // premultiplied
uniform vec4 params;      // x: corner radius, y: bezel width
uniform float targetHeight;
uniform float swapRedBlue; // 1 when BGRA bytes were uploaded as RGBA
uniform sampler2D frameTex;

float roundedBox(vec2 p, vec2 halfSize, float r)
{
    vec2 q = abs(p) - halfSize + r;
    return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
}

void main()
{
    vec2 px = vec2(gl_FragCoord.x, targetHeight - gl_FragCoord.y);
    vec2 halfSize = videoRect.zw * 0.5;
    vec2 centre = videoRect.xy + halfSize;
    float r = min(params.x, min(halfSize.x, halfSize.y));
    float d = roundedBox(px - centre, halfSize, r);
    float inPicture = 1.0 - smoothstep(-0.5, 0.5, d);
    float b = params.y;
    float inBezel = 1.0 - smoothstep(b - 0.5, b + 0.5, d);
    if (inBezel <= 0.0)
        discard;
    vec2 t = (px - videoRect.xy) / videoRect.zw;
    vec2 uv = uvRect.xy + t * (uvRect.zw - uvRect.xy);
    vec4 c = texture2D(frameTex, clamp(uv, uvRect.xy, uvRect.zw));
    c = vec4(mix(c.rgb, c.bgr, swapRedBlue), 1.0);
    gl_FragColor = mix(bezelColor * inBezel, c, inPicture);
}
