import { describe, expect, it } from "vitest";
import { readCommands, readFavoritesPage, readList } from "./answers";
import { readAnswer } from "./client";

describe("answers", () => {
  it.each([[null], [{}], ["x"], [{ entries: [] }]])("a list that is not a list reads as empty: %j", (v) => {
    expect(readList<number>()(v)).toEqual([]);
  });
  it("a list keeps its entries as they came", () => {
    expect(readList()([1, { a: 1 }, null])).toEqual([1, { a: 1 }, null]);
  });
  it("commands without a name are left out", () => {
    expect(readCommands([{ name: "/help", description: "d" }, { description: "x" }, null, ["name"], { name: 5 }])).toEqual([
      { name: "/help", description: "d" },
    ]);
  });
  it.each([
    [{ messages: [{ id: 1 }], total: 7 }, { messages: [{ id: 1 }], total: 7 }],
    [{ messages: "no", total: "7" }, { messages: [], total: null }],
    [null, { messages: [], total: null }],
  ])("a favourites page: %j", (v, want) => {
    expect(readFavoritesPage(v)).toEqual(want);
  });
  it("an empty answer and a JSON answer go through the reader; an error status does not", () => {
    expect(readAnswer(204, "", readList())).toEqual([]);
    expect(readAnswer(200, "{}")).toEqual({});
    expect(readAnswer(200, '{"a":1}', readList())).toEqual([]);
    expect(() => readAnswer(500, '{"message":"упал"}', readList())).toThrow("упал");
  });
});
