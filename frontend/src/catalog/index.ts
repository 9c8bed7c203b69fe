// Entry script of the catalog page: builds the page. Its modules only build it when asked.
import { start } from "./main";

start();
