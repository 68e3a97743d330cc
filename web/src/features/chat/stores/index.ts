// The page-wide instances, wired to the server operations, and the one way the chat fills them.
import { api } from "../../../lib/api/operations";
import type { PageStores } from "../session/chat-store";
import { FavoritesStore } from "./favorites";
import { ReactionsStore } from "./reactions";
import { TodosStore } from "./todos";

export const reactions = new ReactionsStore((agent, msg, value) => api.setReaction(agent, msg, value));
export const favorites = new FavoritesStore((agent, msg) => api.toggleFavorite(agent, msg));
export const todos = new TodosStore((agent) => api.todos.list(agent));

export const pageStores: PageStores = {
  fillFrom: (batch, held) => {
    reactions.fill(batch, held);
    favorites.fill(batch, held);
  },
  pushTodos: (agent, list) => todos.push(agent, list),
  loadTodos: (agent) => void todos.loadFor(agent),
  loadTodosIfNeeded: (agent) => {
    if (!todos.isLoaded(agent)) void todos.loadFor(agent);
  },
};
