import "./styles.css";
import { installErrorLog } from "./shell/errorlog";
import { startApp } from "./shell/startup";
import "./data/index";

// The error log comes first so that nothing that fails later goes unseen.
installErrorLog();

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => void startApp());
} else {
  void startApp();
}
