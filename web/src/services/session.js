import { createContext, useContext } from 'react';

// What the private layout hands to the pages: the display time zone and the stored
// administrator record.
export const SessionContext = createContext({ zone: 'Asia/Shanghai', admin: {} });

export function useSession() {
  return useContext(SessionContext);
}
