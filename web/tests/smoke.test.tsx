import { render, screen } from '@testing-library/react';
import { AppShell } from '../src/AppShell';

test('renders the shell', () => {
  render(<AppShell />);
  expect(screen.getByText('Everything stays on your device')).toBeTruthy();
});
