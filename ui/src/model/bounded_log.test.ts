import { describe, expect, it } from "vitest";
import { BoundedLog } from "./bounded_log";

describe("bounded log", () => {
  it("keeps the newest lines in order and counts the others", () => {
    const log = new BoundedLog(3);
    for (const l of ["a", "b"]) log.push(l);
    expect(log.lines()).toEqual(["a", "b"]);
    for (const l of ["c", "d", "e"]) log.push(l);
    expect(log.lines()).toEqual(["c", "d", "e"]);
    expect(log.dropped).toBe(2);
    expect(log.text()).toBe("... 2 earlier lines not kept\nc\nd\ne");
    log.clear();
    expect([log.length, log.dropped, log.text()]).toEqual([0, 0, ""]);
  });

  it("stays bounded over a million lines", () => {
    const log = new BoundedLog(1000);
    for (let i = 0; i < 1_000_000; i++) log.push(`line ${i}`);
    expect(log.length).toBe(1000);
    expect(log.lines()[0]).toBe("line 999000");
    expect(log.lines().at(-1)).toBe("line 999999");
  });
});
