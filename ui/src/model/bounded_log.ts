// The log of a long run shown in a dialog: the newest lines up to a limit,
// with a count of the lines that were let go, so that a run that prints
// millions of lines keeps a bounded page. Appending is O(1) (a ring buffer).

export class BoundedLog {
  private readonly ring: string[];
  private start = 0;
  private size = 0;
  dropped = 0;

  constructor(readonly limit = 5000) {
    if (!(limit > 0)) throw new RangeError("limit must be above 0");
    this.ring = new Array(limit);
  }

  push(line: string): void {
    if (this.size < this.limit) {
      this.ring[(this.start + this.size) % this.limit] = line;
      this.size++;
    } else {
      this.ring[this.start] = line;
      this.start = (this.start + 1) % this.limit;
      this.dropped++;
    }
  }

  clear(): void {
    this.start = 0;
    this.size = 0;
    this.dropped = 0;
  }

  get length(): number {
    return this.size;
  }

  // The kept lines, oldest first.
  lines(): string[] {
    const out = new Array<string>(this.size);
    for (let i = 0; i < this.size; i++) out[i] = this.ring[(this.start + i) % this.limit];
    return out;
  }

  // The whole text to save: a note of the dropped lines, then the kept ones.
  text(): string {
    const head = this.dropped ? [`... ${this.dropped} earlier line${this.dropped === 1 ? "" : "s"} not kept`] : [];
    return head.concat(this.lines()).join("\n");
  }
}
