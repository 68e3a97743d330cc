// The timeline's items in runs ("chunks") that the browser can skip as a whole while they are
// out of view. An item keeps its chunk as long as it is listed, so that putting an older page
// in front or a new message at the end never moves items between chunks (which would make
// React build them again): a page in front gets chunks of its own, new items at the end fill
// the last chunk up to the size and then start new ones, and an item that turns up between
// others joins the chunk before it. A chunk also ends once its items weigh `maxWeight` (the
// characters of their messages), so that a very long message does not share its chunk: a chunk
// in view is laid out whole, and one long message would make every change next to it costly.
export interface Chunk<T> {
  id: number;
  items: T[];
}

export class Chunker<T> {
  private chunkOf = new Map<string, number>();
  private nextId = 1;

  constructor(
    private readonly size: number,
    private readonly keyOf: (item: T) => string,
    private readonly weightOf: (item: T) => number = () => 0,
    private readonly maxWeight = Infinity,
  ) {}

  split(items: T[]): Chunk<T>[] {
    const firstKnown = items.findIndex((i) => this.chunkOf.has(this.keyOf(i)));
    let lastKnown = -1;
    for (let i = items.length - 1; i >= 0; i--) {
      if (this.chunkOf.has(this.keyOf(items[i]))) {
        lastKnown = i;
        break;
      }
    }
    const chunks: (Chunk<T> & { was?: number; weight: number })[] = [];
    const used = new Set<number>();
    const open = (id: number, was?: number) => {
      chunks.push({ id, items: [], was, weight: 0 });
      used.add(id);
    };
    const full = (c: { items: T[]; weight: number }) => c.items.length >= this.size || c.weight >= this.maxWeight;
    items.forEach((item, i) => {
      const known = this.chunkOf.get(this.keyOf(item));
      const current = chunks[chunks.length - 1];
      if (known !== undefined) {
        // A chunk whose items are no longer together goes on under a new id.
        if (!current || current.was !== known) open(used.has(known) ? this.nextId++ : known, known);
      } else if (!current || (!(i > firstKnown && i < lastKnown) && full(current))) {
        open(this.nextId++);
      }
      const chunk = chunks[chunks.length - 1];
      chunk.items.push(item);
      chunk.weight += this.weightOf(item);
    });
    this.chunkOf = new Map();
    for (const c of chunks) for (const item of c.items) this.chunkOf.set(this.keyOf(item), c.id);
    return chunks.map(({ id, items }) => ({ id, items }));
  }
}
