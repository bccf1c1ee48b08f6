import { describe, expect, it } from "vitest";
import { frameDocument, framePolicy, hasRemoteContent } from "./html_frame";

describe("HTML frame document", () => {
  it("puts the policy first and the additions into the head", () => {
    const doc = frameDocument("<!DOCTYPE html><html><head><title>x</title></head><body>hi</body></html>", false);
    expect(doc.startsWith(`<!DOCTYPE html><meta http-equiv="Content-Security-Policy" content="${framePolicy(false)}">`)).toBe(true);
    expect(doc).toMatch(/<title>x<\/title><meta name="referrer" content="no-referrer"><style>[^<]*6px[^<]*<\/style><\/head>/);
  });
  it("gives a body without head a new head in front", () => {
    const doc = frameDocument("<p>plain</p>", false);
    expect(doc).toMatch(/^<meta http-equiv="Content-Security-Policy"[^>]*><head><meta name="referrer"[^>]*><style>.*<\/style><\/head><p>plain<\/p>$/);
  });
  it("blocks remote loads until asked", () => {
    expect(framePolicy(false)).toContain("img-src data: blob:;");
    expect(framePolicy(false)).not.toContain("http");
    expect(framePolicy(true)).toContain("img-src data: blob: https: http:;");
    expect(framePolicy(true)).toContain("default-src 'none'");
  });
  it.each([
    ['<img src="https://t.example/p.gif">', true],
    ["<img src=//cdn.example/x.png>", true],
    ['<td background="http://x/y.jpg">', true],
    ['<div style="background:url( \'https://x/y\')">', true],
    ["<style>@import 'http://x/y.css';</style>", true],
    ['<a href="https://example.com">link</a>', false],
    ['<img src="data:image/png;base64,AAAA">', false],
  ])("remote content in %s: %s", (html, expected) => expect(hasRemoteContent(html)).toBe(expected));
});
