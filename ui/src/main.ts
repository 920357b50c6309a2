import "./styles.css";
import { installErrorLog } from "./shell/errorlog";
import { startApp } from "./shell/startup";
import "./data/index";
import "./warehouse/bins";
import "./admin/users";
import "./admin/companies";
import "./warehouse/receiving";
import "./warehouse/inbound";
import "./warehouse/dispatch";
import "./warehouse/metrics";
import "./documents/imageprep";
import "./templates/designer";
import "./admin/smtp";
import "./scanning/station";
import "./admin/console";

// The error log comes first so that nothing that fails later goes unseen.
installErrorLog();

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => void startApp());
} else {
  void startApp();
}
