import { Suspense, lazy } from 'react';
import PageSpinner from './components/PageSpinner';

// Each page is its own script, loaded when its route is first visited.
const Home = lazy(() => import('./pages/home'));

function page(Component) {
  return (
    <Suspense fallback={<PageSpinner />}>
      <Component />
    </Suspense>
  );
}

// Every route of the console, in one place.
const routes = [
  { path: '/', element: page(Home) },
  { path: '*', element: page(Home) },
];

export default routes;
