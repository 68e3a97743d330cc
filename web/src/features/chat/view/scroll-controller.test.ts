import { describe, expect, it } from "vitest";
import { ScrollController } from "./scroll-controller";

function setup() {
  let now = 0;
  const frames: (() => void)[] = [];
  let loads = 0;
  const box = { scrollTop: 0, scrollHeight: 2000, clientHeight: 500 };
  const c = new ScrollController({ now: () => now, nextFrame: (fn) => frames.push(fn), canLoadMore: () => true, loadMore: () => loads++ });
  c.attach(box);
  const flush = () => frames.splice(0).forEach((fn) => fn());
  return { c, box, frames, flush, loads: () => loads, advance: (ms: number) => (now += ms) };
}

describe("the timeline's scrolling", () => {
  it.each([
    [1380, true], // 120 px from the bottom
    [1379, false],
  ])("a user scroll to %i sticks: %s", (top, sticking) => {
    const { c, box, advance } = setup();
    advance(1000);
    box.scrollTop = top;
    c.onScroll();
    expect(c.sticking).toBe(sticking);
  });

  it("while sticking, changes scroll to the bottom once per frame; scrolled away, they do not", () => {
    const { c, box, frames, flush, advance } = setup();
    c.contentChanged();
    c.contentChanged();
    expect(frames.length).toBe(1);
    flush();
    expect(box.scrollTop).toBe(2000);
    advance(1000);
    box.scrollTop = 300;
    c.onScroll();
    c.contentChanged();
    expect(frames.length).toBe(0);
  });

  it("our own scroll is not taken as the user's for 120 ms", () => {
    const { c, box, advance } = setup();
    c.toBottom();
    box.scrollTop = 1000; // e.g. content replaced right after
    advance(119);
    c.onScroll();
    expect(c.sticking).toBe(true);
    advance(1);
    c.onScroll();
    expect(c.sticking).toBe(false);
  });

  it.each([
    ["the user's scroll", 1000, 80, 1, false],
    ["a scroll landing within 120 ms of our own", 50, 80, 1, false],
    ["a scroll landing within 120 ms of our own, at the very top", 50, 0, 1, false],
    ["a scroll 101 px from the top", 1000, 101, 0, false],
    ["a scroll 101 px from the top within 120 ms of our own", 50, 101, 0, true], // left as it was
  ])("older history by the position: %s", (_name, after, top, loads, sticking) => {
    const s = setup();
    s.advance(1000);
    s.c.toBottom();
    s.advance(after);
    s.box.scrollTop = top;
    s.c.onScroll();
    expect(s.loads()).toBe(loads);
    expect(s.c.sticking).toBe(sticking);
  });

  it("a scroll to the top inside our own scroll's window: the older page does not pull the view down", () => {
    const { c, box, frames, flush, advance, loads } = setup();
    advance(1000);
    c.toBottom();
    advance(50);
    box.scrollTop = 0;
    c.onScroll();
    expect(loads()).toBe(1);
    c.beforePrepend();
    box.scrollHeight = 3500;
    c.afterRender();
    c.contentChanged();
    flush();
    expect(frames.length).toBe(0);
    expect(box.scrollTop).toBe(1500);
  });

  it("a short list, at its top and its bottom at once, keeps sticking", () => {
    const { c, box, advance, loads } = setup();
    box.scrollHeight = 560;
    advance(1000);
    box.scrollTop = 60;
    c.onScroll();
    expect(loads()).toBe(1);
    expect(c.sticking).toBe(true);
  });

  it("near the top asks for older history, and a prepended page keeps the view in place", () => {
    const { c, box, advance, loads } = setup();
    advance(1000);
    box.scrollTop = 80;
    c.onScroll();
    expect(loads()).toBe(1);
    c.beforePrepend();
    box.scrollHeight = 3500;
    c.afterRender();
    expect(box.scrollTop).toBe(1580);
  });

  it.each([
    [1500, -1, 1040], // a page up: the view's height less 40 px
    [300, -1, 0], // not above the top
    [1000, 1, 1460],
    [1200, 1, 1500], // not below the bottom
  ])("from %i a page (%i) goes to %i", (from, direction, to) => {
    const { c, box } = setup();
    box.scrollTop = from;
    c.page(direction as 1 | -1);
    expect(box.scrollTop).toBe(to);
  });

  it.each([
    ["ArrowUp", 1000, 960],
    ["ArrowDown", 1000, 1040],
    ["ArrowUp", 10, 0], // not above the top
    ["ArrowDown", 1490, 1500], // not below the bottom
    ["PageUp", 1500, 1040],
    ["PageDown", 1000, 1460],
    ["Home", 1234, 0],
    ["End", 17, 1500],
  ])("the history's %s from %i goes to %i", (key, from, to) => {
    const { c, box } = setup();
    box.scrollTop = from;
    expect(c.key(key)).toBe(true);
    expect(box.scrollTop).toBe(to);
  });

  it.each(["ArrowLeft", "Enter", " ", "Tab", "a", "Escape", ""])("the history leaves %j to the page", (key) => {
    const { c, box } = setup();
    box.scrollTop = 700;
    expect(c.key(key)).toBe(false);
    expect(box.scrollTop).toBe(700);
  });

  it("Home is a user's scroll to the top: sticking ends and older history is asked for", () => {
    const { c, box, advance, loads } = setup();
    advance(1000);
    box.scrollTop = 1500;
    c.onScroll();
    expect(c.sticking).toBe(true);
    c.key("Home");
    c.onScroll(); // the browser's scroll event
    expect(c.sticking).toBe(false);
    expect(loads()).toBe(1);
    c.key("End");
    c.onScroll();
    expect(c.sticking).toBe(true);
  });

  it("without a history attached no key is taken", () => {
    const { c } = setup();
    c.attach(null);
    expect(c.key("Home")).toBe(false);
  });

  it("a page on a view lower than twice the overlap moves by half of it", () => {
    const { c, box } = setup();
    box.clientHeight = 60;
    box.scrollTop = 500;
    c.page(1);
    expect(box.scrollTop).toBe(530);
  });
});
