// The page-wide instances, wired to the server operations.
import { api } from "../../../lib/api/operations";
import { FavoritesStore } from "./favorites";
import { ReactionsStore } from "./reactions";
import { TodosStore } from "./todos";

export const reactions = new ReactionsStore((agent, msg, value) => api.setReaction(agent, msg, value));
export const favorites = new FavoritesStore((agent, msg) => api.toggleFavorite(agent, msg));
export const todos = new TodosStore((agent) => api.todos.list(agent));
