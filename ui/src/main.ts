// The main window's page: the application view on the shell's channel.
import "./main_window.css";
import "./dialogs.css";
import { render, h } from "preact";
import { invoke, listen } from "./shell";
import { MainWindow } from "./store/main_window";
import { createDialogStores } from "./store/dialog_stores";
import { App } from "./views/app";

const shell = { invoke, listen };
const win = new MainWindow(shell);
win.start();
const stores = createDialogStores(shell, win);
// The view's own state is reachable for end-to-end probes and the console.
(window as any).__QX_MAIN__ = win;
(window as any).__QX_DIALOGS__ = stores;
render(h(App, { win, shell, stores }), document.getElementById("app")!);
window.addEventListener("pagehide", () => {
  stores.stop();
  win.stop();
});
