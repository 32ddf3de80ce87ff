// Motion's animation and layout features (the artwork that moves between a card and the detail
// needs the layout ones), in a chunk of their own that is asked for as the page starts and not
// waited for.
import { domMax } from "motion/react";

export default domMax;
