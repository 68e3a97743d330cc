import { describe, expect, it } from "vitest";
import { Chunker } from "./timeline-chunks";

// Chunks written as "id:abc" (an id and the one-letter items of the chunk).
// Capital letters weigh 10, the others 1; a chunk is full at 3 items or a weight of 10.
function run(steps: string[]): string[][] {
  const chunker = new Chunker<string>(3, (s) => s, (s) => (s === s.toUpperCase() ? 10 : 1), 10);
  return steps.map((step) => chunker.split([...step]).map((c) => `${c.id}:${c.items.join("")}`));
}

describe("the timeline's chunks", () => {
  it.each([
    ["a first list in chunks of three", ["abcdefg"], ["1:abc", "2:def", "3:g"]],
    ["an empty list", [""], []],
    ["new items at the end fill the last chunk, then start new ones", ["abcd", "abcdefgh"], ["1:abc", "2:def", "3:gh"]],
    ["an older page in front gets chunks of its own", ["abcd", "vwxyzabcd"], ["3:vwx", "4:yz", "1:abc", "2:d"]],
    ["an item between others joins the chunk before it, whatever its size", ["abcdef", "abcXdef"], ["1:abcX", "2:def"]],
    ["a removed item leaves its chunk's id alone", ["abcdef", "acdef"], ["1:ac", "2:def"]],
    ["items of a chunk that are no longer together go on under a new id", ["abcdef", "adbcef"], ["1:a", "2:d", "3:bc", "4:ef"]],
    ["a list with none of the former items starts afresh", ["abc", "xyz"], ["2:xyz"]],
    ["a heavy item ends its chunk, and a new item after it starts one", ["aBcd", "aBcdE", "aBcdEf"], ["1:aB", "2:cdE", "3:f"]],
  ])("%s", (_, steps, last) => {
    expect(run(steps).at(-1)).toEqual(last);
  });
});
