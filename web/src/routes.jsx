import { Suspense, lazy } from 'react';
import { Navigate } from 'react-router';
import PageSpinner from './components/PageSpinner';
import PrivateRoute from './layouts/PrivateRoute';

// Each page is its own script, loaded when its route is first visited.
const Login = lazy(() => import('./pages/login'));
const Dashboard = lazy(() => import('./pages/dashboard'));
const Gameplay = lazy(() => import('./pages/gameplay'));
const Quality = lazy(() => import('./pages/quality'));
const Feedbacks = lazy(() => import('./pages/feedbacks'));
const Admins = lazy(() => import('./pages/admins'));

// Route changes run as transitions, and a transition keeps showing what is on screen while the
// next page suspends: with one boundary shared by all routes, a menu click would show nothing
// until the script arrives. A boundary of its own per route is new content and shows the
// spinner at once.
function page(name, Component) {
  return (
    <Suspense key={name} fallback={<PageSpinner />}>
      <Component />
    </Suspense>
  );
}

// Every route of the console, in one place.
const routes = [
  { path: '/login', element: page('login', Login) },
  {
    path: '/',
    element: <PrivateRoute />,
    children: [
      { index: true, element: <Navigate to="/dashboard" replace /> },
      { path: 'dashboard', element: page('dashboard', Dashboard) },
      { path: 'gameplay', element: page('gameplay', Gameplay) },
      { path: 'quality', element: page('quality', Quality) },
      { path: 'feedbacks', element: page('feedbacks', Feedbacks) },
      { path: 'admins', element: page('admins', Admins) },
      { path: '*', element: <Navigate to="/dashboard" replace /> },
    ],
  },
];

export default routes;
