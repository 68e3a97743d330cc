// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { LazyModule, Loaded } from "./lazy-module";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Part {
  text: string;
}

// An import that answers when told to.
function controlledImport() {
  const calls: { resolve: (m: Part) => void; reject: (e: Error) => void }[] = [];
  const importer = () => new Promise<Part>((resolve, reject) => calls.push({ resolve, reject }));
  return { calls, importer };
}

let cleanup: (() => void) | null = null;
afterEach(() => {
  cleanup?.();
  cleanup = null;
});

function mount(node: React.ReactNode) {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  act(() => root.render(node));
  cleanup = () => {
    act(() => root.unmount());
    host.remove();
  };
  return { host, root };
}

describe("a part of the page in a chunk of its own", () => {
  it("is imported once however many ask at once, and is at hand once it has come", async () => {
    const { calls, importer } = controlledImport();
    const lazy = new LazyModule(importer);
    expect(lazy.current).toBeNull();
    const first = lazy.load();
    const second = lazy.load();
    expect(calls).toHaveLength(1);
    calls[0].resolve({ text: "a" });
    expect(await first).toEqual({ text: "a" });
    expect(await second).toBe(await first);
    expect(lazy.current).toBe(await first);
    await lazy.load();
    expect(calls).toHaveLength(1);
  });

  it("forgets a failed import, so that the next wish imports again", async () => {
    const { calls, importer } = controlledImport();
    const lazy = new LazyModule(importer);
    const failed = lazy.load();
    calls[0].reject(new Error("chunk missing"));
    await expect(failed).rejects.toThrow("chunk missing");
    expect(lazy.current).toBeNull();
    const again = lazy.load();
    expect(calls).toHaveLength(2);
    calls[1].resolve({ text: "b" });
    expect(await again).toEqual({ text: "b" });
  });

  it("shows its placeholder until the chunk has come, then the part; a later view draws the part at once", async () => {
    const { calls, importer } = controlledImport();
    const lazy = new LazyModule(importer);
    const view = (
      <Loaded module={lazy} fallback={<p className="wait">…</p>}>
        {(m) => <p className="part">{m.text}</p>}
      </Loaded>
    );
    const { host } = mount(view);
    expect(host.querySelector(".wait")).not.toBeNull();
    expect(calls).toHaveLength(1); // drawing it asked for it
    await act(async () => calls[0].resolve({ text: "готово" }));
    expect(host.querySelector(".wait")).toBeNull();
    expect(host.querySelector(".part")?.textContent).toBe("готово");

    // Drawn after the chunk came: the part in the first render, no placeholder in between.
    const later = document.createElement("div");
    const root = createRoot(later);
    act(() => root.render(view));
    expect(later.querySelector(".wait")).toBeNull();
    expect(later.querySelector(".part")?.textContent).toBe("готово");
    act(() => root.unmount());
    expect(calls).toHaveLength(1);
  });
});
