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

function page(Component) {
  return (
    <Suspense fallback={<PageSpinner />}>
      <Component />
    </Suspense>
  );
}

// Every route of the console, in one place.
const routes = [
  { path: '/login', element: page(Login) },
  {
    path: '/',
    element: <PrivateRoute />,
    children: [
      { index: true, element: <Navigate to="/dashboard" replace /> },
      { path: 'dashboard', element: page(Dashboard) },
      { path: 'gameplay', element: page(Gameplay) },
      { path: 'quality', element: page(Quality) },
      { path: 'feedbacks', element: page(Feedbacks) },
      { path: 'admins', element: page(Admins) },
      { path: '*', element: <Navigate to="/dashboard" replace /> },
    ],
  },
];

export default routes;
