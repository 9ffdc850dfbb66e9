// The slowly moving colour field behind the page (WebGL 2); without WebGL 2
// the canvas stays empty.
import { useEffect, useRef } from "react";

const VERT = `#version 300 es
in vec2 p; void main() { gl_Position = vec4(p, 0.0, 1.0); }`;
const FRAG = `#version 300 es
precision mediump float;
uniform vec2 res; uniform float t; uniform vec3 c1; uniform vec3 c2; uniform vec3 c3;
out vec4 o;
void main() {
  vec2 uv = gl_FragCoord.xy / res;
  float a = 0.5 + 0.5 * sin(uv.x * 3.0 + t * 0.15 + sin(uv.y * 2.0 + t * 0.1));
  float b = 0.5 + 0.5 * cos(uv.y * 2.5 - t * 0.12 + cos(uv.x * 1.7 - t * 0.08));
  o = vec4(mix(mix(c2, c1, a), c3, b * 0.6), 1.0);
}`;

const hex = (h: string) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16) / 255);

/** Slowly moving colour field behind the page, drawn with WebGL 2. */
export function Background() {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    const gl = canvas?.getContext("webgl2");
    if (!canvas || !gl) return;
    const sh = (type: number, src: string) => {
      const s = gl.createShader(type)!;
      gl.shaderSource(s, src);
      gl.compileShader(s);
      return s;
    };
    const prog = gl.createProgram()!;
    gl.attachShader(prog, sh(gl.VERTEX_SHADER, VERT));
    gl.attachShader(prog, sh(gl.FRAGMENT_SHADER, FRAG));
    gl.linkProgram(prog);
    gl.useProgram(prog);
    const buf = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buf);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
    const loc = gl.getAttribLocation(prog, "p");
    gl.enableVertexAttribArray(loc);
    gl.vertexAttribPointer(loc, 2, gl.FLOAT, false, 0, 0);
    let visible = true;
    let raf = 0;
    const resize = () => {
      const dpr = Math.min(window.devicePixelRatio || 1, 2);
      canvas.width = canvas.clientWidth * dpr;
      canvas.height = canvas.clientHeight * dpr;
      gl.viewport(0, 0, canvas.width, canvas.height);
    };
    const ro = new ResizeObserver(resize);
    ro.observe(canvas);
    const io = new IntersectionObserver(([e]) => (visible = e.isIntersecting));
    io.observe(canvas);
    const frame = (ms: number) => {
      raf = requestAnimationFrame(frame);
      if (!visible || document.hidden) return;
      const dark = document.documentElement.classList.contains("dark");
      const [a, b, c] = (dark ? ["#49266a", "#040012", "#4f1f7e"] : ["#ede9fe", "#ffffff", "#a78bfa"]).map(hex);
      gl.uniform2f(gl.getUniformLocation(prog, "res"), canvas.width, canvas.height);
      gl.uniform1f(gl.getUniformLocation(prog, "t"), ms / 1000);
      gl.uniform3fv(gl.getUniformLocation(prog, "c1"), a);
      gl.uniform3fv(gl.getUniformLocation(prog, "c2"), b);
      gl.uniform3fv(gl.getUniformLocation(prog, "c3"), c);
      gl.drawArrays(gl.TRIANGLES, 0, 3);
    };
    raf = requestAnimationFrame(frame);
    return () => {
      cancelAnimationFrame(raf);
      ro.disconnect();
      io.disconnect();
    };
  }, []);
  return <canvas ref={ref} className="bg-canvas" aria-hidden="true" />;
}
