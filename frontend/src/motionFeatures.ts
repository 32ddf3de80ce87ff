// Motion's animation and layout features (the artwork that moves between a card and the detail
// needs the layout ones), in a chunk of their own that loads once the first view is drawn.
import { domMax } from "motion/react";

export default domMax;
