// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { Markdown, markdownModule } from "./lazy";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

it("shows the text as it is until the renderer's chunk has come, then the rendered Markdown in the same box", async () => {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  const text = "**жирный** и <img src=x onerror=alert(1)>";
  act(() => root.render(<Markdown text={text} className="bubble-text" />));
  const pending = host.querySelector(".md.md-pending.bubble-text");
  expect(pending?.textContent).toBe(text); // as text: nothing of it is markup yet
  expect(host.querySelector("img, strong")).toBeNull();

  await act(async () => void (await markdownModule.load()));
  expect(host.querySelector(".md-pending")).toBeNull();
  expect(host.querySelector(".md.bubble-text strong")?.textContent).toBe("жирный");
  expect(host.querySelector("img[onerror]")).toBeNull(); // sanitized as every rendered Markdown
  act(() => root.unmount());
  host.remove();
});
